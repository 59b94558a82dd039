# The public API's javadoc has no doclint warning: every class, method, parameter, return value and
# exception documented, and the HTML and references well formed.
add_test(NAME javadoc_doclint
  COMMAND ${Java_JAVADOC_EXECUTABLE} --release 11 -quiet -Xdoclint:all -Werror -encoding UTF-8
          -d ${CMAKE_CURRENT_BINARY_DIR}/doclint -sourcepath ${PROJECT_SOURCE_DIR}/java:${PROJECT_BINARY_DIR}/java/generated org.zarvo.pi.framebuffer)
set_tests_properties(javadoc_doclint PROPERTIES LABELS java TIMEOUT 120
  FAIL_REGULAR_EXPRESSION "warning|error")
