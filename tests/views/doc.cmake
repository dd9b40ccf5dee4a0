kiv_add_test(doc_test doc_test.cpp)
