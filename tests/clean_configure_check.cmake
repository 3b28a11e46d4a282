# Configures the source tree into an empty folder, as a clean checkout's first configure does,
# and fails unless every benchmark the build carries was configured on that first run.
# Run with -DSOURCE=<source tree> -DBINARY=<scratch folder> -DGENERATOR=<generator>.
file(REMOVE_RECURSE ${BINARY})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "clean configure failed: ${errors}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target help
                OUTPUT_VARIABLE targets RESULT_VARIABLE result)
file(REMOVE_RECURSE ${BINARY})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "no target list from the clean configure")
endif()
foreach(bench benchmarks relay-bench direct_bench link_emulator photos_bench recognition_bench sync_bench
              thumbs_bench)
  if(NOT targets MATCHES "(^|\n)${bench}[:\n ]")
    message(FATAL_ERROR "${bench} is missing from the first configure of a clean checkout")
  endif()
endforeach()
