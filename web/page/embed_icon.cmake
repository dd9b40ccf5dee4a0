# Turns the page's icon into a C++ source that defines kiv_icon_ico /
# kiv_icon_ico_len. Run with cmake -P:  -DICON=<favicon.ico> -DOUTPUT=<source>
file(READ ${ICON} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUTPUT} "#include \"web/page.h\"\n// Generated from web/page/favicon.ico; do not edit.\nconst char kiv_icon_ico[] = {${body}};\nconst size_t kiv_icon_ico_len = ${len};\n")
