package org.zarvo.pi.framebuffer;

/**
 * What one {@link FrameBuffer#update(int[])} cost: the box of the pixels it changed, the bytes a
 * panel on a bus is sent for it on this kind of device, the time the update took, and on a DRM
 * card whether it flipped to the frame or sent the driver the changed box (a clip). From the
 * bytes and the bus clock comes the frame rate the panel's bus allows for frames like this one.
 *
 * <p>The bytes, by kind of device: a DRM card's driver sends the changed box alone (an SPI panel
 * driver such as {@code ili9341} on {@code DIRTYFB}), 2 bytes a pixel; an fbdev node with deferred
 * I/O (fbtft, a DRM panel driver's {@code /dev/fbN}) sends whole rows, from the row of the first
 * memory page the box touches to the row its last touched page ends in; a dummy counts the box's
 * bytes, as a card would send them. A framebuffer node that the display scans out of memory
 * (one without deferred I/O, which takes no sync) sends nothing over a bus: 0 bytes, and its box
 * is the whole frame for any change (its pass notes no box: such a node sends nothing over a bus, and noting
 * the box would slow its copy).
 *
 * <p>Immutable; {@link FrameBuffer#getLastFrameCost()} gives one after each update.
 */
public final class FrameCost {

    /** How the update's changes went to the screen. */
    public enum Delivery {
        /** Nothing changed; nothing went anywhere. */
        NONE,
        /** A DRM card's driver was told the changed box ({@code DIRTYFB}) and sends it. */
        CLIP,
        /** A DRM card flipped to the buffer just drawn. */
        FLIP,
        /** The changes were written into an fbdev node's memory (or a dummy's frame). */
        MEMORY
    }

    static final FrameCost NONE = new FrameCost(0, 0, 0, 0, 0, 0, Delivery.NONE, 0);

    private final int x;
    private final int y;
    private final int width;
    private final int height;
    private final long panelBytes;
    private final long updateNanos;
    private final Delivery delivery;
    private final long busHz;

    FrameCost(int x, int y, int width, int height, long panelBytes, long updateNanos, Delivery delivery, long busHz) {
        this.x = x;
        this.y = y;
        this.width = width;
        this.height = height;
        this.panelBytes = panelBytes;
        this.updateNanos = updateNanos;
        this.delivery = delivery;
        this.busHz = busHz;
    }

    /**
     * The cost the native record gives: the changed box as left, top, right and bottom, the
     * panel's bytes and the delivery's number (an unknown number is a write into memory).
     */
    static FrameCost ofRecord(long[] cost, long updateNanos, long busHz) {
        return new FrameCost((int) cost[0], (int) cost[1], (int) (cost[2] - cost[0]), (int) (cost[3] - cost[1]),
                cost[FrameBuffer.COST_PANEL_BYTES], updateNanos, deliveryOf(cost[FrameBuffer.COST_DELIVERY]), busHz);
    }

    private static Delivery deliveryOf(long code) {
        switch ((int) code) {
            case FrameBuffer.DELIVERED_NOTHING:
                return Delivery.NONE;
            case FrameBuffer.DELIVERED_CLIP:
                return Delivery.CLIP;
            case FrameBuffer.DELIVERED_FLIP:
                return Delivery.FLIP;
            case FrameBuffer.DELIVERED_MEMORY:
            default:
                return Delivery.MEMORY;
        }
    }

    /** @return the left column of the changed box; 0 when nothing changed */
    public int getX() {
        return x;
    }

    /** @return the top row of the changed box; 0 when nothing changed */
    public int getY() {
        return y;
    }

    /** @return the changed box's width in pixels; 0 when nothing changed */
    public int getWidth() {
        return width;
    }

    /** @return the changed box's height in rows; 0 when nothing changed */
    public int getHeight() {
        return height;
    }

    /** @return whether any pixel changed */
    public boolean isChanged() {
        return delivery != Delivery.NONE;
    }

    /** @return the pixel bytes a panel on a bus is sent for this frame (its commands not counted) */
    public long getPanelBytes() {
        return panelBytes;
    }

    /**
     * @return the nanoseconds the update took: the pass over the frame and a wait for the last
     *     frame's send where it was still on the wire (a DRM card's clip, fbtft's sync: sent
     *     from a thread of the device's own while the program draws); this frame's send goes on
     *     after the update returns, unless PIFRAMEBUFFER_SEND_IN_UPDATE=1 was set at the open
     */
    public long getUpdateNanos() {
        return updateNanos;
    }

    /** @return how the changes went to the screen */
    public Delivery getDelivery() {
        return delivery;
    }

    /** @return whether a DRM card flipped to the frame */
    public boolean isFlip() {
        return delivery == Delivery.FLIP;
    }

    /** @return whether a DRM card's driver was sent the changed box */
    public boolean isClip() {
        return delivery == Delivery.CLIP;
    }

    /**
     * @return the panel bus's clock in hertz, as the device tree gives it
     *     ({@code spi-max-frequency}), the {@link FrameBuffer#BUS_MHZ_PROPERTY} property or a dummy's
     *     {@code @MHZ} suffix; 0 where none tells
     */
    public long getBusHz() {
        return busHz;
    }

    /**
     * The milliseconds the panel's bytes take on the bus at its clock, 8 bits a byte.
     *
     * @return the time on the wire; 0 for an unchanged frame, NaN where the bus clock is unknown
     */
    public double getBusMillis() {
        if (panelBytes == 0) return 0;
        return busHz == 0 ? Double.NaN : panelBytes * 8e3 / busHz;
    }

    /**
     * The frames a second the panel's bus allows for frames like this one: the bus clock over the
     * bits the frame is sent as (the drawing and the update's own pass come on top).
     *
     * @return frames a second; infinite for an unchanged frame, NaN where the bus clock is unknown
     */
    public double getBusFramesPerSecond() {
        if (panelBytes == 0) return Double.POSITIVE_INFINITY;
        return busHz == 0 ? Double.NaN : busHz / (panelBytes * 8.0);
    }

    @Override
    public String toString() {
        String box = isChanged() ? width + "x" + height + " at " + x + "," + y : "nothing changed";
        String bus = busHz == 0 || panelBytes == 0 ? ""
                : String.format(", %.1f ms on a %.1f MHz bus (%.1f frames/s)", getBusMillis(), busHz / 1e6,
                        getBusFramesPerSecond());
        return String.format("%s, %,d bytes to the panel (%s), update %.2f ms%s", box, panelBytes,
                delivery.name().toLowerCase(java.util.Locale.ROOT), updateNanos / 1e6, bus);
    }
}
