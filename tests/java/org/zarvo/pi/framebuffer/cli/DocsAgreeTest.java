package org.zarvo.pi.framebuffer.cli;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.jar.JarFile;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.zarvo.pi.framebuffer.FrameBuffer;

/** The user documentation says what the program and the library do: the texts are checked against them. */
class DocsAgreeTest {

    /** Set by the build: the source tree, whose docs/ these tests read. */
    private static final String SOURCE_DIR = "org.zarvo.pi.framebuffer.test.sourceDir";

    private static String doc(String name) throws IOException {
        String root = System.getProperty(SOURCE_DIR);
        assertNotNull(root, "-D" + SOURCE_DIR + " names the source tree");
        return Files.readString(Paths.get(root, "docs", name), StandardCharsets.UTF_8);
    }

    @Test
    void theHelpInTheDocsIsWhatTheProgramPrints() throws IOException {
        String page = doc("command-line.md");
        String intro = "`--help` prints:\n\n```\n";
        int start = page.indexOf(intro);
        assertTrue(start >= 0, "command-line.md shows the --help text after " + intro.trim());
        start += intro.length();
        assertEquals(Main.HELP, page.substring(start, page.indexOf("```\n", start)),
                "docs/command-line.md's --help block (java -jar piframebuffer.jar --help > block)");
    }

    /** Every public class of the library is in the API page's tables, by its name. */
    @Test
    void theApiPageNamesEveryPublicClass() throws Exception {
        String page = doc("java-api.md");
        String classes = page.substring(page.indexOf("## The classes"), page.indexOf("## Behaviour worth knowing"));
        Path jar = Paths.get(FrameBuffer.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        List<String> missing = new ArrayList<>();
        try (JarFile file = new JarFile(jar.toFile())) {
            for (String entry : file.stream().map(e -> e.getName()).collect(Collectors.toList())) {
                Matcher m = Pattern.compile("org/zarvo/pi/framebuffer/([A-Za-z]+)\\.class").matcher(entry);
                if (!m.matches()) continue;
                Class<?> c = Class.forName("org.zarvo.pi.framebuffer." + m.group(1), false, FrameBuffer.class.getClassLoader());
                if (Modifier.isPublic(c.getModifiers()) && !Pattern.compile("\\b" + c.getSimpleName() + "\\b").matcher(classes).find()) {
                    missing.add(c.getSimpleName());
                }
            }
        }
        assertEquals(List.of(), missing, "public classes docs/java-api.md's tables do not name");
    }

    /**
     * Each link of the README and the pages it leads to, to a page's section, reaches a heading of
     * that page. The pages are found by following the links, not by listing docs/: a 32-bit JVM
     * under qemu-user cannot list a folder whose inode numbers need 64 bits (EOVERFLOW).
     */
    @Test
    void everyLinkToASectionReachesOne() throws IOException {
        Path root = Paths.get(System.getProperty(SOURCE_DIR));
        List<Path> pages = new ArrayList<>(List.of(root.resolve("README.md")));
        Pattern pageLink = Pattern.compile("\\]\\(([^)#\\s:]+\\.md)(#[^)\\s]*)?\\)");
        for (int i = 0; i < pages.size(); i++) {
            Matcher m = pageLink.matcher(Files.readString(pages.get(i), StandardCharsets.UTF_8));
            while (m.find()) {
                Path target = pages.get(i).getParent().resolve(m.group(1)).normalize();
                if (target.startsWith(root) && Files.isRegularFile(target) && !pages.contains(target)) pages.add(target);
            }
        }
        assertTrue(pages.size() > 5, "the README leads to the docs: " + pages);
        Pattern link = Pattern.compile("\\]\\(([^)#\\s]*\\.md)?#([^)\\s]+)\\)");
        List<String> broken = new ArrayList<>();
        for (Path page : pages) {
            Matcher m = link.matcher(Files.readString(page, StandardCharsets.UTF_8).replaceAll("\\s*\\n\\s*", " "));
            while (m.find()) {
                Path target = m.group(1) == null ? page : page.getParent().resolve(m.group(1)).normalize();
                if (!Files.isRegularFile(target) || !anchors(target).contains(m.group(2))) {
                    broken.add(root.relativize(page) + ": " + m.group());
                }
            }
        }
        assertEquals(List.of(), broken, "links to no heading");
    }

    /** The anchors a page's headings get: lower case, punctuation dropped, spaces as hyphens. */
    private static List<String> anchors(Path page) throws IOException {
        return Files.readAllLines(page, StandardCharsets.UTF_8).stream()
                .filter(line -> line.matches("#{1,6} .*"))
                .map(line -> line.replaceFirst("#+ ", "").toLowerCase(java.util.Locale.ROOT)
                        .replaceAll("[^\\p{L}\\p{N} _-]", "").replace(' ', '-'))
                .collect(Collectors.toList());
    }

    /** What the API page says answers after close answers, and every other method throws. */
    @Test
    void whatAnswersAfterCloseIsWhatTheApiPageSays() throws Exception {
        Matcher sentence = Pattern.compile("After `close\\(\\)` only (.*?) answer").matcher(doc("java-api.md"));
        assertTrue(sentence.find(), "java-api.md says which methods answer after close");
        List<String> answering = new ArrayList<>();
        Matcher name = Pattern.compile("`([a-zA-Z]+)\\(\\)`").matcher(sentence.group(1));
        while (name.find()) answering.add(name.group(1));
        assertTrue(answering.contains("close"), answering.toString());
        FrameBuffer fb = FrameBuffer.open("dummy_4x4");
        fb.close();
        List<String> wrong = new ArrayList<>();
        for (Method method : FrameBuffer.class.getDeclaredMethods()) {
            if (!Modifier.isPublic(method.getModifiers()) || Modifier.isStatic(method.getModifiers())) continue;
            Object[] arguments = new Object[method.getParameterCount()];
            Throwable thrown = null;
            try {
                method.invoke(fb, arguments);
            } catch (InvocationTargetException e) {
                thrown = e.getCause();
            }
            boolean answers = answering.contains(method.getName());
            if (answers ? thrown != null : !(thrown instanceof IllegalStateException)) {
                wrong.add(method + (thrown == null ? " answers" : " throws " + thrown));
            }
        }
        assertEquals(List.of(), wrong, "after close, the page says only " + answering + " answer");
        assertFalse(answering.isEmpty());
    }
}
