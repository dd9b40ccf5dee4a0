# Compaction, recovery and the invariant checker. Guarded so that a second
# include (from another test directory's list) defines nothing twice.
get_property(kiv_compact_tests_defined GLOBAL PROPERTY KIV_COMPACT_TESTS_DEFINED)
if(NOT kiv_compact_tests_defined)
  set_property(GLOBAL PROPERTY KIV_COMPACT_TESTS_DEFINED TRUE)

  kiv_add_test(history_compact_test ${CMAKE_CURRENT_LIST_DIR}/compact_test.cpp)
  add_dependencies(history_compact_test history_fault_helper)
  target_compile_definitions(history_compact_test PRIVATE
    KIV_FAULT_HELPER="$<TARGET_FILE:history_fault_helper>")

  kiv_add_test(history_check_test ${CMAKE_CURRENT_LIST_DIR}/check_test.cpp)
endif()
