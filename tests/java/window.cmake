# The window of a watched dummy device and the demo's use of it, on an X server of the test's own
# (tests/java/with-xvfb.sh starts Xvfb and stops it after; without Xvfb the test is skipped and
# says so). Not under qemu-user: the ARM runtimes fetched for it are headless. The jar also holds
# DummyWatchBench, run by hand: what watching costs an update.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

add_jar(framebuffer-window-tests
  SOURCES
    org/zarvo/pi/framebuffer/DummyWatchBench.java
    org/zarvo/pi/framebuffer/DummyWatchProbe.java
    org/zarvo/pi/framebuffer/DummyWindowTest.java
    org/zarvo/pi/framebuffer/DummyWatchTest.java
    org/zarvo/pi/framebuffer/TouchWindowTest.java
    org/zarvo/pi/framebuffer/Xdotool.java
    org/zarvo/pi/framebuffer/cli/DemoWindowTest.java
    org/zarvo/pi/framebuffer/cli/PaintWindowTest.java
  INCLUDE_JARS framebuffer framebuffer-cli ${JUNIT_CONSOLE_JAR}
)
get_target_property(fb_window_tests_jar framebuffer-window-tests JAR_FILE)
get_target_property(fb_window_cli_jar framebuffer-cli JAR_FILE)

# uiScale 1: a desktop's GDK_SCALE would otherwise change the window's size in screen pixels.
add_test(NAME java_window_tests
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with-xvfb.sh ${Java_JAVA_EXECUTABLE}
    -Dorg.zarvo.pi.framebuffer.library=$<TARGET_FILE:piframebuffer>
    -Dsun.java2d.uiScale=1
    -cp "${JUNIT_CONSOLE_JAR}:${fb_jar}:${fb_window_cli_jar}:${fb_window_tests_jar}"
    org.junit.platform.console.ConsoleLauncher
    --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests
    --select-class=org.zarvo.pi.framebuffer.DummyWindowTest
    --select-class=org.zarvo.pi.framebuffer.TouchWindowTest
    --select-class=org.zarvo.pi.framebuffer.cli.DemoWindowTest
    --select-class=org.zarvo.pi.framebuffer.cli.PaintWindowTest
)
set_tests_properties(java_window_tests PROPERTIES LABELS java TIMEOUT 300 SKIP_RETURN_CODE 77)
