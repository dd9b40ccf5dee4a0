# The embedding library of the Windows build: kiv_embed.dll with its import
# library libkiv_embed.dll.a, from the same objects as the Linux library.
#
# A DLL exports only what its module-definition file lists. That file is
# made here from the header's declarations (each line that begins with a
# return type and names a kiv_embed_ function), so the entry points exported
# are exactly the ones the header declares, and a new one needs no second
# list kept by hand. The C++ runtime, libsodium and zlib are linked in
# statically: the DLL needs no other DLL beside it.

file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/kiv_embed.h kiv_embed_decls REGEX "^[a-z].*[ *]kiv_embed_[a-z0-9_]+\\(")
set(kiv_embed_def "LIBRARY kiv_embed.dll\nEXPORTS\n")
set(kiv_embed_exports)
foreach(line ${kiv_embed_decls})
  string(REGEX MATCH "kiv_embed_[a-z0-9_]+\\(" name "${line}")
  string(REPLACE "(" "" name "${name}")
  list(APPEND kiv_embed_exports ${name})
endforeach()
list(REMOVE_DUPLICATES kiv_embed_exports)
list(LENGTH kiv_embed_exports kiv_embed_export_count)
if(kiv_embed_export_count EQUAL 0)
  message(FATAL_ERROR "embed/kiv_embed.h: no kiv_embed_ declarations found for the DLL's exports")
endif()
foreach(name ${kiv_embed_exports})
  string(APPEND kiv_embed_def "  ${name}\n")
endforeach()
set(kiv_embed_def_file ${CMAKE_CURRENT_BINARY_DIR}/kiv_embed.def)
file(CONFIGURE OUTPUT ${kiv_embed_def_file} CONTENT "${kiv_embed_def}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kiv_embed.h)

add_library(kiv_embed SHARED ${kiv_embed_all_objects} ${kiv_embed_def_file})
set_target_properties(kiv_embed PROPERTIES
  PREFIX ""
  OUTPUT_NAME kiv_embed
  IMPORT_PREFIX lib
  IMPORT_SUFFIX .dll.a
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  PUBLIC_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/kiv_embed.h)
target_link_libraries(kiv_embed PRIVATE kiv_deps_shared ws2_32 iphlpapi shell32 advapi32)
target_link_options(kiv_embed PRIVATE -static-libstdc++ -static-libgcc)
target_include_directories(kiv_embed INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})

include(GNUInstallDirs)
install(TARGETS kiv_embed
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT embed
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT embed
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT embed)
