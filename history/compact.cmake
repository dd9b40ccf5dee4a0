target_sources(kivcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/compact.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check.cpp)
