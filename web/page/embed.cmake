# Combines the page's files into one inline document and turns it into a C++
# source that defines kiv_page_html / kiv_page_html_len. Run with cmake -P:
#   -DPAGE_DIR=<web/page> -DHTML=<combined document> -DOUTPUT=<source>
#
# index.html names its parts with exactly these two tag forms, each on a line
# of its own:
#   <link rel="stylesheet" href="NAME.css">   becomes <style>...</style>
#   <script src="NAME.js"></script>           becomes <script>...</script>
# A part that holds its own closing tag would end the inline block early, so
# the build stops instead. The links to the icons and the manifest stay as
# they are (the server holds those files too).
file(READ ${PAGE_DIR}/index.html page)

string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[A-Za-z0-9_.-]+\\.css\">" styles "${page}")
foreach(tag IN LISTS styles)
  string(REGEX REPLACE ".*href=\"([^\"]+)\".*" "\\1" name "${tag}")
  file(READ ${PAGE_DIR}/${name} part)
  string(TOLOWER "${part}" low)
  string(FIND "${low}" "</style" bad)
  if(NOT bad EQUAL -1)
    message(FATAL_ERROR "${name} holds </style and cannot be inlined")
  endif()
  string(REPLACE "${tag}" "<style>\n${part}</style>" page "${page}")
endforeach()

string(REGEX MATCHALL "<script src=\"[A-Za-z0-9_.-]+\\.js\"></script>" scripts "${page}")
foreach(tag IN LISTS scripts)
  string(REGEX REPLACE ".*src=\"([^\"]+)\".*" "\\1" name "${tag}")
  file(READ ${PAGE_DIR}/${name} part)
  string(TOLOWER "${part}" low)
  string(FIND "${low}" "</script" bad)
  string(FIND "${low}" "<!--" bad2)
  if(NOT bad EQUAL -1 OR NOT bad2 EQUAL -1)
    message(FATAL_ERROR "${name} holds </script or <!-- and cannot be inlined")
  endif()
  string(REPLACE "${tag}" "<script>\n${part}</script>" page "${page}")
endforeach()

# Nothing may still point at an outside file, except the icons and the
# web-app manifest, which the server has compiled in beside the page.
string(REGEX REPLACE "<link rel=\"(icon|apple-touch-icon|manifest)\" href=\"(favicon\\.ico|icon\\.svg|icon-192\\.png|icon-512\\.png|manifest\\.webmanifest)\"[^>]*>" "" rest "${page}")
string(REGEX MATCH "(href|src)=\"[^\"#]" left "${rest}")
if(left)
  message(FATAL_ERROR "the page still refers to a file: ${left}")
endif()

file(WRITE ${HTML} "${page}")
file(READ ${HTML} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUTPUT} "#include \"web/page.h\"\n// Generated from the web page sources; do not edit.\nconst char kiv_page_html[] = {${body} '\\0'};\nconst size_t kiv_page_html_len = ${len};\n")
