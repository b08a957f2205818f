# Renders the manual page as plain text with CR LF line ends, for the Windows zip: mandoc's ASCII
# output without its overstrikes (bold and underline are a character, a backspace and the
# character again).
# Usage: cmake -DMANDOC=PROGRAM -DPAGE=hexsend.1 -DOUTPUT=hexsend.txt -P render_manual.cmake
execute_process(COMMAND ${MANDOC} -T ascii ${PAGE} OUTPUT_VARIABLE text RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "mandoc could not render ${PAGE}")
endif()
string(ASCII 8 backspace)
string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
