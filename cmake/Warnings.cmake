# The project's own targets compile warning-free with these; third-party headers are
# included as SYSTEM so their warnings stay out of the way. CI turns warnings into errors so
# that a new one cannot land unseen.
option(PELLUCOR_WARNINGS_AS_ERRORS "Treat compiler warnings in the project's own code as errors" OFF)

function(pellucor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(PELLUCOR_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
