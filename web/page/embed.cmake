# Turns the page file INPUT into a C++ source OUTPUT that defines
# kiv_page_html / kiv_page_html_len. Run with cmake -P.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUTPUT} "#include \"web/page.h\"\n// Generated from the web page sources; do not edit.\nconst char kiv_page_html[] = {${body} '\\0'};\nconst size_t kiv_page_html_len = ${len};\n")
