package org.zarvo.pi.framebuffer;

/**
 * The step of a DRM card's open that failed, as the native library reports it in place of a
 * handle, each with the public code it stands for (docs/drm.md lists them); the words come from
 * {@link OpenDiagnosis#explain(String, CardStep)}.
 */
enum CardStep {
    CANNOT_OPEN(FrameBuffer.CARD_CANNOT_OPEN, FrameBufferException.CANNOT_OPEN),
    MASTER_REFUSED(FrameBuffer.CARD_MASTER_REFUSED, FrameBufferException.CANNOT_OPEN),
    NO_MODES(FrameBuffer.CARD_NO_MODES, FrameBufferException.NO_FIXED_INFO),
    NO_DISPLAY(FrameBuffer.CARD_NO_DISPLAY, FrameBufferException.NO_VARIABLE_INFO),
    NO_RGB565(FrameBuffer.CARD_NO_RGB565, FrameBufferException.CANNOT_MAP),
    NO_BUFFER(FrameBuffer.CARD_NO_BUFFER, FrameBufferException.CANNOT_MAP),
    NO_MEMORY(FrameBuffer.CARD_NO_MEMORY, FrameBufferException.CANNOT_OPEN);

    /** The native library's number for the step (src/device/device.h). */
    final int reason;
    /** The public code, one of FrameBufferException's. */
    final int code;

    CardStep(int reason, int code) {
        this.reason = reason;
        this.code = code;
    }

    /** The step a native answer names, or null for a handle or another code. */
    static CardStep ofReason(long answer) {
        for (CardStep step : values()) {
            if (step.reason == answer) return step;
        }
        return null;
    }
}
