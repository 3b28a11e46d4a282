# The set-up of scripts/run.sh: a clean configure without tests, and the target `programs`
# building the five programs and nothing of the tests or benchmarks.
# Run with -DSOURCE=<source tree> -DBINARY=<scratch folder> -DGENERATOR=Ninja -DNINJA=<ninja program>.
file(REMOVE_RECURSE ${BINARY})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DKOVA_BUILD_TESTS=OFF
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE_RECURSE ${BINARY})
  message(FATAL_ERROR "configure without tests failed: ${errors}")
endif()
# Every command the target would run (the generator is Ninja, as the scripts use).
execute_process(COMMAND ${NINJA} -C ${BINARY} -t commands programs
                OUTPUT_VARIABLE steps RESULT_VARIABLE result)
file(REMOVE_RECURSE ${BINARY})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "no command list of the target programs")
endif()
foreach(program kova-service portix-client kova-console kova-repair userprune)
  if(NOT steps MATCHES " -o bin/${program}[ \n]")
    message(FATAL_ERROR "the target programs does not build ${program}")
  endif()
endforeach()
# Outputs only: the checkout's own path may hold any of these words.
if(steps MATCHES " -o [^ \n]*(_test|bench|gtest|fuzz)[^\n]*\n")
  message(FATAL_ERROR "the target programs builds more than the programs: ${CMAKE_MATCH_0}")
endif()
