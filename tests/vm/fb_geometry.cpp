// Sets a framebuffer's geometry through the driver: fb-geometry DEVICE VIRTUAL_WIDTH [WIDTH HEIGHT].
// A virtual width above the visible one makes drivers such as cirrusfb pad every visible row; a
// visible size (with a virtual one as large) switches the mode where the driver allows it.
// Prints the geometry the driver settled on.
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: %s DEVICE VIRTUAL_WIDTH [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) {
        perror("FBIOGET_VSCREENINFO");
        return 1;
    }
    var.xres_virtual = unsigned(strtoul(argv[2], nullptr, 10));
    if (argc == 5) {
        var.xres = unsigned(strtoul(argv[3], nullptr, 10));
        var.yres = var.yres_virtual = unsigned(strtoul(argv[4], nullptr, 10));
        var.xoffset = var.yoffset = 0;
    }
    if (ioctl(fd, FBIOPUT_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0 ||
        ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) {
        perror("FBIOPUT_VSCREENINFO");
        return 1;
    }
    printf("%ux%u of %ux%u, %u bpp, line length %u\n", var.xres, var.yres, var.xres_virtual,
           var.yres_virtual, var.bits_per_pixel, fix.line_length);
    close(fd);
    return 0;
}
