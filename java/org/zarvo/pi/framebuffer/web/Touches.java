package org.zarvo.pi.framebuffer.web;

/** Lines of the page's input: "down X Y", "move X Y", "up X Y", in the device's pixels. */
final class Touches {
    static final int DOWN = 0;
    static final int MOVE = 1;
    static final int UP = 2;

    private Touches() {}

    /** The touch a line says as {kind, x, y}, or null for a line that is none or lies outside the device. */
    static int[] parse(String line, int width, int height) {
        String[] words = line.split(" ", -1);
        if (words.length != 3 || !words[1].matches("[0-9]{1,5}") || !words[2].matches("[0-9]{1,5}")) return null;
        int kind;
        switch (words[0]) {
            case "down":
                kind = DOWN;
                break;
            case "move":
                kind = MOVE;
                break;
            case "up":
                kind = UP;
                break;
            default:
                return null;
        }
        int x = Integer.parseInt(words[1]);
        int y = Integer.parseInt(words[2]);
        if (x >= width || y >= height) return null;
        return new int[] {kind, x, y};
    }

    static void deliver(Pointer to, int[] touch) {
        switch (touch[0]) {
            case DOWN:
                to.pressed(touch[1], touch[2]);
                break;
            case MOVE:
                to.dragged(touch[1], touch[2]);
                break;
            default:
                to.released(touch[1], touch[2]);
                break;
        }
    }
}
