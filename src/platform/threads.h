#pragma once
// Every thread Varnel starts carries a name (seen in top -H, gdb and core
// dumps), so that a stuck or busy thread tells what it is.
#include <string_view>

namespace varnel {

// Names the calling thread; the kernel keeps at most 15 bytes of it.
void name_this_thread(std::string_view name);

}  // namespace varnel
