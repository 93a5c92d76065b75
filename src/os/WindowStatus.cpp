/*
 * Turns each SendStatus value into a short lowercase text.
 */
#include "Window.h"

namespace os {

const char* ToString(SendStatus status) {
  switch (status) {
    case SendStatus::Ok: return "ok";
    case SendStatus::NoWindow: return "no window";
    case SendStatus::Denied: return "denied";
    case SendStatus::Timeout: return "timeout";
    case SendStatus::Failed: return "failed";
  }
  // Reached only for a value outside the five enumerators, such as one cast from an integer.
  return "?";
}

}  // namespace os
