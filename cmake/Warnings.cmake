# The project's own targets compile warning-free with these; third-party headers are
# included as SYSTEM so their warnings stay out of the way.
function(pellucor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
