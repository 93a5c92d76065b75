#pragma once
// Result codes of the update steps (HRESULT-style: 0 success, negative failure).

#include <cstdint>

inline constexpr std::int32_t kUpdOk = 0;
inline constexpr std::int32_t kUpdFail = static_cast<std::int32_t>(0x80004005u);         // E_FAIL
inline constexpr std::int32_t kUpdAbort = static_cast<std::int32_t>(0x80004004u);        // E_ABORT
inline constexpr std::int32_t kUpdInvalidArg = static_cast<std::int32_t>(0x80070057u);   // E_INVALIDARG
inline constexpr std::int32_t kUpdAccessDenied = static_cast<std::int32_t>(0x80070005u); // E_ACCESSDENIED
