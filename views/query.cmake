target_sources(kivcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/due.cpp
  ${CMAKE_CURRENT_LIST_DIR}/find.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats.cpp)
