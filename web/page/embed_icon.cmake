# Turns one file the page links to (an icon, the web-app manifest) into a
# C++ source that defines <VAR> / <VAR>_len. Run with cmake -P:
#   -DFILE=<file> -DVAR=<name> -DOUTPUT=<source>
file(READ ${FILE} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
get_filename_component(name ${FILE} NAME)
file(WRITE ${OUTPUT} "#include \"web/page.h\"\n// Generated from ${name}; do not edit.\nconst char ${VAR}[] = {${body}};\nconst size_t ${VAR}_len = ${len};\n")
