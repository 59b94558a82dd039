# The javadoc jar and the sources jar, beside framebuffer.jar as Java libraries ship them. Both
# cover the whole package folder, so a class added to the jar above is in them without an edit here;
# the sources jar holds the module descriptor too.
file(GLOB fb_api_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/org/zarvo/pi/framebuffer/*.java)
list(APPEND fb_api_sources ${CMAKE_CURRENT_SOURCE_DIR}/module-info.java
  ${FB_GENERATED_JAVA_DIR}/org/zarvo/pi/framebuffer/BuildVersion.java)
set(fb_javadoc_dir ${CMAKE_CURRENT_BINARY_DIR}/javadoc)
set(fb_javadoc_jar ${CMAKE_BINARY_DIR}/framebuffer-javadoc.jar)
set(fb_sources_jar ${CMAKE_BINARY_DIR}/framebuffer-sources.jar)

# The public API as a Java 11 user sees it; the doclint test (tests/java) holds it to no warnings,
# so a slip in a comment fails a test rather than the build.
add_custom_command(OUTPUT ${fb_javadoc_jar}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${fb_javadoc_dir}
  COMMAND ${Java_JAVADOC_EXECUTABLE} --release 11 -quiet -notimestamp -encoding UTF-8
          -doctitle "piframebuffer ${PROJECT_VERSION}" -windowtitle "piframebuffer ${PROJECT_VERSION}"
          -d ${fb_javadoc_dir} -sourcepath ${CMAKE_CURRENT_SOURCE_DIR}:${FB_GENERATED_JAVA_DIR} org.zarvo.pi.framebuffer
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${fb_javadoc_jar} -C ${fb_javadoc_dir} .
  DEPENDS ${fb_api_sources}
  COMMENT "Building framebuffer-javadoc.jar"
  VERBATIM)
add_custom_target(framebuffer-javadoc ALL DEPENDS ${fb_javadoc_jar})

add_custom_command(OUTPUT ${fb_sources_jar}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${fb_sources_jar}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${fb_sources_jar} -C ${CMAKE_CURRENT_SOURCE_DIR} org
          -C ${CMAKE_CURRENT_SOURCE_DIR} module-info.java -C ${FB_GENERATED_JAVA_DIR} org/zarvo/pi/framebuffer/BuildVersion.java
  DEPENDS ${fb_api_sources}
  COMMENT "Building framebuffer-sources.jar"
  VERBATIM)
add_custom_target(framebuffer-sources ALL DEPENDS ${fb_sources_jar})
