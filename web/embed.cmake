# Writes the page into a C++ source as a raw string split into chunks (compilers
# limit the length of a single literal).
file(READ ${IN} content)
string(LENGTH "${content}" len)
set(out "// generated from ui.html; edit that file instead\n#include <string>\nnamespace ombrix {\nextern const std::string UI_HTML;\nconst std::string UI_HTML = std::string()")
set(pos 0)
while(pos LESS len)
  string(SUBSTRING "${content}" ${pos} 8000 chunk)
  string(APPEND out "\n  + std::string(R\"OMBRIXHTML(${chunk})OMBRIXHTML\")")
  math(EXPR pos "${pos} + 8000")
endwhile()
string(APPEND out ";\n}\n")
file(WRITE ${OUT} "${out}")
