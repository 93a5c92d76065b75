#pragma once
// Masking for texts of the service exchange (addresses, form bodies, replies)
// before they go to the log.

#include <cstddef>
#include <initializer_list>
#include <string>

#include "SecretMask.h"

// The service's secret names ("password", "session_id", "sessionId",
// "user_password", "pwd") as form values and JSON members, plus the given
// secret texts and their URL-encoded forms.
std::string MaskSecretsForLog(const std::string& text, std::initializer_list<std::string> secrets = {});
// The first `maxUnits` UTF-16 units of `text`, masked as above. Only that part
// is masked (a reply may be megabytes long); it is taken a little longer, so
// that a secret cut at the edge is still recognised.
std::string MaskSecretsForLogCut(const std::string& text, std::size_t maxUnits,
                                 std::initializer_list<std::string> secrets = {});
