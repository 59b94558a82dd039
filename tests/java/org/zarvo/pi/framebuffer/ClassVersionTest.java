package org.zarvo.pi.framebuffer;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.DataInputStream;
import java.io.File;
import java.io.IOException;
import java.util.Enumeration;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;

/** The jars that ship run on Java 11, whichever JDK built them. */
class ClassVersionTest {

    /** The class file version of Java 11. */
    private static final int JAVA_11 = 55;
    /** Set by the build: the library's jar and the command line's, separated by the path separator. */
    private static final String SHIPPED_JARS = "org.zarvo.pi.framebuffer.test.shippedJars";

    @Test
    void everyClassOfTheShippedJarsIsJava11() throws IOException {
        String jars = System.getProperty(SHIPPED_JARS);
        assertNotNull(jars, "-D" + SHIPPED_JARS + " names the jars to check");
        for (String jar : jars.split(File.pathSeparator)) {
            int classes = 0;
            try (JarFile file = new JarFile(jar)) {
                for (Enumeration<JarEntry> entries = file.entries(); entries.hasMoreElements(); ) {
                    JarEntry entry = entries.nextElement();
                    if (!entry.getName().endsWith(".class")) continue;
                    try (DataInputStream in = new DataInputStream(file.getInputStream(entry))) {
                        assertEquals(0xCAFEBABE, in.readInt(), entry.getName());
                        in.readUnsignedShort();  // minor version
                        assertEquals(JAVA_11, in.readUnsignedShort(), jar + ": " + entry.getName());
                    }
                    classes++;
                }
            }
            assertTrue(classes > 0, jar + " holds no class");
        }
    }
}
