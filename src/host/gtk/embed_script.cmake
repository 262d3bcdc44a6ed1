# Turns a text file into a C++ source that defines one function answering its bytes.
# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_script.cmake
file(READ "${INPUT}" content)
# The script is also placed inside an HTML <script> element by the test host.
string(FIND "${content}" "</script" bad_close)
string(FIND "${content}" "<!--" bad_comment)
string(FIND "${content}" ")audiary_js\"" bad_delim)
if(NOT bad_close EQUAL -1 OR NOT bad_comment EQUAL -1 OR NOT bad_delim EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains a sequence that cannot be embedded (</script, <!-- or the raw-string delimiter)")
endif()
set(out "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n")
string(APPEND out "std::string_view ${FUNCTION}() {\n  static constexpr std::string_view text = R\"audiary_js(${content})audiary_js\";\n  return text;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
