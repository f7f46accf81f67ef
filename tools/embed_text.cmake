# Writes the text of IN into OUT as the C++ string constant kMVKernelSource.
# The text is emitted in raw-string chunks, so it arrives byte for byte.
file(READ ${IN} text)
string(LENGTH "${text}" len)
set(body "")
set(pos 0)
while(pos LESS len)
  string(SUBSTRING "${text}" ${pos} 8000 chunk)
  string(APPEND body "R\"MVK(${chunk})MVK\"\n")
  math(EXPR pos "${pos} + 8000")
endwhile()
file(WRITE ${OUT} "// Generated from the pixel pipeline source at build time. Do not edit.\n#include <cstddef>\nextern const char* const kMVKernelSource;\nextern const std::size_t kMVKernelSourceLength;\nconst char* const kMVKernelSource =\n${body};\nconst std::size_t kMVKernelSourceLength = ${len};\n")
