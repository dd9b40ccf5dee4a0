kiv_add_test(views_query_test ${CMAKE_CURRENT_LIST_DIR}/query_test.cpp)

