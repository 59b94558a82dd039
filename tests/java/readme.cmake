# The README's Java example, compiled against the built jar and run on a dummy device, so that an
# API change that breaks the first program a reader copies fails here. Not under qemu-user: the
# example is the same on every processor, and an emulated JVM would only add a minute.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()
add_test(NAME readme_example
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/readme-example.sh
    ${PROJECT_SOURCE_DIR}/README.md ${fb_jar} $<TARGET_FILE:piframebuffer>
    ${Java_JAVAC_EXECUTABLE} ${Java_JAVA_EXECUTABLE})
set_tests_properties(readme_example PROPERTIES LABELS java TIMEOUT 120 SKIP_RETURN_CODE 77)
