# Turns the launcher's PNG icon into a C++ source defining kiv_gui_icon_png
# and kiv_gui_icon_png_len. Run with cmake -P:  -DPNG=<file> -DOUTPUT=<source>
file(READ ${PNG} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUTPUT} "#include \"launcher/icon.h\"\n// Generated from launcher/icons; do not edit.\nconst unsigned char kiv_gui_icon_png[] = {${body}};\nconst size_t kiv_gui_icon_png_len = ${len};\n")
