#pragma once
// The call stack of the latest exception thrown on this thread, recorded at
// the throw: by the time a handler catches an error, the stack where it was
// raised is gone.
#include <cstddef>

namespace ombrix {

inline constexpr int THROW_FRAMES = 48;
// Frames of the last throw on the calling thread; the count is 0 when none
// was seen (on systems without the hook).
void* const* last_throw_frames(int& count);

}  // namespace ombrix
