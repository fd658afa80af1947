# Writes a raw file from a text of hexadecimal byte values:
#   cmake -DIN=table.hex -DOUT=table.chr -P hex2bin.cmake
# The text holds two-digit hex values separated by blanks or line ends; "#"
# starts a comment up to the end of the line. A translation table must hold
# exactly 128 values, none of them 00: an entry 00 would cut every text at
# that character, and a first entry 00 switches translation off altogether.
if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "usage: cmake -DIN=<hex text> -DOUT=<raw file> -P hex2bin.cmake")
endif()
file(READ "${IN}" text)
string(REGEX REPLACE "#[^\n]*" "" text "${text}")
string(REGEX MATCHALL "[^ \t\r\n]+" tokens "${text}")
set(bytes "")
set(count 0)
foreach(t IN LISTS tokens)
  if(NOT t MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]$")
    message(FATAL_ERROR "${IN}: not a two-digit hex value: '${t}'")
  endif()
  math(EXPR v "0x${t}")
  if(v EQUAL 0)
    message(FATAL_ERROR "${IN}: entry ${count} is 00")
  endif()
  string(ASCII ${v} c)
  string(APPEND bytes "${c}")
  math(EXPR count "${count} + 1")
endforeach()
if(NOT count EQUAL 128)
  message(FATAL_ERROR "${IN}: ${count} values, a table has 128")
endif()
file(WRITE "${OUT}" "${bytes}")
