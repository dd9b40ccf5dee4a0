target_sources(kivcore PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/doc.cpp)
