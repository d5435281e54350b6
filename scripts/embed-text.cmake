# Turns a text file into a C++ source that defines one std::string_view constant holding it, each
# line break written as "\r\r\n". Run by the build (cmake -P) whenever the text changes:
#   cmake -DINPUT=<text> -DOUTPUT=<source> -DHEADER=<header to include> -DNAME=<qualified name> -P
# The text must use "\n" line breaks only, so that the constant's line breaks are all alike.
foreach(required INPUT OUTPUT HEADER NAME)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed-text: ${required} is not set")
  endif()
endforeach()

file(READ "${INPUT}" text)
string(FIND "${text}" "\r" carriage_return)
if(NOT carriage_return EQUAL -1)
  message(FATAL_ERROR "embed-text: ${INPUT} holds a carriage return; write its lines with \\n only")
endif()

# One string literal per line, so that the source stays readable and no literal grows long.
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "\"" "\\\"" text "${text}")
string(REPLACE "\t" "\\t" text "${text}")
string(REPLACE "\n" "\\r\\r\\n\"\n    \"" text "${text}")

# Only the file's name goes into the source, so that clones in other folders compile it alike.
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${input_name} by scripts/embed-text.cmake; edit the text, not this file.\n"
     "#include \"${HEADER}\"\n\n"
     "const std::string_view ${NAME} =\n"
     "    \"${text}\";\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
