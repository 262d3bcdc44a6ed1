# library.json as the page loads and saves it: the loader, its failures and the page forms.
file(GLOB cache_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/cache_*.cpp)
if(cache_tests AND TARGET audiary_scan)
  audiary_test(test_scan_cache SOURCES ${cache_tests} DEPS audiary_scan)
endif()
