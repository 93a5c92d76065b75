#pragma once
// Helpers shared by the fuzz targets: a private machine root for targets that
// touch os locations, and a reader that splits one input into several fields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velofuzz {

// Makes a fresh folder under the temporary folder and points VELO_MACHINE_ROOT
// (and VELO_USER) at it, once per process; returns it with a trailing '/'.
const std::string& MachineRoot();

// Splits the input at the first `count - 1` occurrences of a separator byte
// (0xFF, which UTF-8 text never holds); missing fields are empty.
class Fields {
 public:
  Fields(const std::uint8_t* data, std::size_t size) : m_rest(reinterpret_cast<const char*>(data), size) {}
  std::string Next() {
    const auto pos = m_rest.find('\xFF');
    std::string field(m_rest.substr(0, pos));
    m_rest = pos == std::string_view::npos ? std::string_view() : m_rest.substr(pos + 1);
    return field;
  }
  std::string Rest() const { return std::string(m_rest); }

 private:
  std::string_view m_rest;
};

// Stops the run with a message when a property does not hold.
[[noreturn]] void Broken(const std::string& what);

}  // namespace velofuzz
