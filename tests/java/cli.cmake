# Tests of the jar's command line (cli/), in a JVM of their own with the command-line classes on
# the class path.
add_jar(framebuffer-cli-tests
  SOURCES
    org/zarvo/pi/framebuffer/FakeSystem.java
    org/zarvo/pi/framebuffer/WebClient.java
    org/zarvo/pi/framebuffer/cli/CaptureTest.java
    org/zarvo/pi/framebuffer/cli/CardRowsTest.java
    org/zarvo/pi/framebuffer/cli/CommandRun.java
    org/zarvo/pi/framebuffer/cli/CommandLineTest.java
    org/zarvo/pi/framebuffer/cli/DocsAgreeTest.java
    org/zarvo/pi/framebuffer/cli/DoctorTest.java
    org/zarvo/pi/framebuffer/cli/TouchCommandsTest.java
    org/zarvo/pi/framebuffer/cli/ViewCommandTest.java
  INCLUDE_JARS framebuffer framebuffer-cli ${JUNIT_CONSOLE_JAR}
)

get_target_property(fb_demo_jar framebuffer-cli JAR_FILE)
get_target_property(fb_cli_tests_jar framebuffer-cli-tests JAR_FILE)
add_test(NAME java_command_line_tests
  COMMAND ${Java_JAVA_EXECUTABLE}
    -Dorg.zarvo.pi.framebuffer.library=$<TARGET_FILE:piframebuffer>
    -Djava.awt.headless=true
    -Dorg.zarvo.pi.framebuffer.test.sourceDir=${PROJECT_SOURCE_DIR}
    -cp "${JUNIT_CONSOLE_JAR}:${fb_jar}:${fb_demo_jar}:${fb_cli_tests_jar}"
    org.junit.platform.console.ConsoleLauncher
    --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests
    --select-class=org.zarvo.pi.framebuffer.cli.CaptureTest
    --select-class=org.zarvo.pi.framebuffer.cli.CardRowsTest
    --select-class=org.zarvo.pi.framebuffer.cli.CommandLineTest
    --select-class=org.zarvo.pi.framebuffer.cli.DocsAgreeTest
    --select-class=org.zarvo.pi.framebuffer.cli.DoctorTest
    --select-class=org.zarvo.pi.framebuffer.cli.TouchCommandsTest
    --select-class=org.zarvo.pi.framebuffer.cli.ViewCommandTest
)
set_tests_properties(java_command_line_tests PROPERTIES LABELS java TIMEOUT 300)

# scripts/demo.sh --help gives the script's own usage first, and builds nothing for it.
add_test(NAME demo_script_help
  COMMAND ${CMAKE_COMMAND} "-DEXPECT=^usage: scripts/demo.sh \\[DEVICE\\] \\[--frames N\\] \\[--png FILE\\]\n"
    -P ${PROJECT_SOURCE_DIR}/tests/check_output.cmake -- ${PROJECT_SOURCE_DIR}/scripts/demo.sh --help)
set_tests_properties(demo_script_help PROPERTIES LABELS java TIMEOUT 60
  FAIL_REGULAR_EXPRESSION "Exception|Error:|-- Configuring")
