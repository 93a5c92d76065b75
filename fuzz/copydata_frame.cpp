// The frames a window's receiver takes from a connection: any bytes are
// complete, incomplete or malformed, and a complete frame lies inside them.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "posix/WindowDetail.h"

namespace wire = os::detail::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wire::FrameCheck f = wire::CheckFrame(data, size);
  switch (f.status) {
    case wire::FrameCheck::NeedMore:
      if (f.need <= size) velofuzz::Broken("asks for bytes it has");
      break;
    case wire::FrameCheck::Post:
      if (f.need != size) velofuzz::Broken("a post frame of the wrong size");
      break;
    case wire::FrameCheck::CopyData:
      if (f.need != size || f.data + f.copyData.cbData != data + size) velofuzz::Broken("copy data outside the frame");
      break;
    case wire::FrameCheck::Malformed:
      if (f.problem.empty()) velofuzz::Broken("malformed without a reason");
      break;
  }
  // The receiver reads a frame in pieces: every prefix is incomplete, with
  // the same announced size once the header is there.
  if (f.status == wire::FrameCheck::Post || f.status == wire::FrameCheck::CopyData) {
    for (std::size_t cut = 0; cut < size; cut += 1 + cut / 2) {
      const wire::FrameCheck part = wire::CheckFrame(data, cut);
      if (part.status != wire::FrameCheck::NeedMore || part.need <= cut) velofuzz::Broken("a prefix is not incomplete");
    }
  }
  return 0;
}
