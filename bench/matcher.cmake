# Top-1 search over a million templates beside a flat inner-product index of FAISS (when the
# library is installed), and the load time of 100,000 templates from each store.
find_path(FAISS_INCLUDE_DIR faiss/IndexFlat.h)
find_library(FAISS_LIBRARY faiss)
pellucor_add_bench(matcher_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/matcher_bench.cpp
  LIBS pellucor_sdk pellucor_matcher_test_hook pellucor_test_support SQLite::SQLite3 PkgConfig::PQXX
       OpenMP::OpenMP_CXX)
target_include_directories(matcher_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/modules/matcher)
if(FAISS_INCLUDE_DIR AND FAISS_LIBRARY)
  find_package(BLAS)
  find_package(LAPACK)
  if(BLAS_FOUND AND LAPACK_FOUND)
    target_compile_definitions(matcher_bench PRIVATE PELLUCOR_HAVE_FAISS=1)
    target_include_directories(matcher_bench SYSTEM PRIVATE ${FAISS_INCLUDE_DIR})
    target_link_libraries(matcher_bench PRIVATE ${FAISS_LIBRARY} ${LAPACK_LIBRARIES}
                          ${BLAS_LIBRARIES})
  endif()
endif()

# Top-1 search on idle and on busy cores.
pellucor_add_bench(matcher_busy_cores
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/matcher_busy_cores.cpp
  LIBS pellucor_sdk pellucor_test_support)
target_include_directories(matcher_busy_cores PRIVATE ${PROJECT_SOURCE_DIR}/tests/modules/matcher)
