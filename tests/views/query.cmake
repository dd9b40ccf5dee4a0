kiv_add_test(views_query_test ${CMAKE_CURRENT_LIST_DIR}/query_test.cpp)

# The compaction tests live in tests/history/compact.cmake; until that
# directory's list includes it, it is picked up from here (it guards itself
# against a second inclusion).
include(${CMAKE_CURRENT_LIST_DIR}/../history/compact.cmake OPTIONAL)
