# The library scan: walk, passes, checkpoints, events and the scan command.
file(GLOB scan_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/scan_*.cpp)
list(FILTER scan_tests EXCLUDE REGEX "scan_child_main\\.cpp$")
if(scan_tests AND TARGET audiary_scan)
  # A scan in a process of its own: run as another user, or killed at a random moment.
  add_executable(scan_child ${CMAKE_CURRENT_LIST_DIR}/scan_child_main.cpp)
  target_compile_options(scan_child PRIVATE ${AUDIARY_WARNINGS})
  target_link_libraries(scan_child PRIVATE audiary_scan)

  audiary_test(test_scan SOURCES ${scan_tests} DEPS audiary_scan PkgConfig::TAGLIB)
  add_dependencies(test_scan scan_child)
  target_compile_definitions(test_scan PRIVATE SCAN_CHILD_PATH="$<TARGET_FILE:scan_child>")
endif()
