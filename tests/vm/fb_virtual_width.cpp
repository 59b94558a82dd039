// Widens a framebuffer's virtual resolution, which makes drivers such as cirrusfb pad every
// visible row: fb-virtual-width DEVICE WIDTH. Prints the geometry the driver settled on.
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DEVICE WIDTH\n", argv[0]);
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
    if (ioctl(fd, FBIOPUT_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        perror("FBIOPUT_VSCREENINFO");
        return 1;
    }
    printf("%ux%u of %ux%u, %u bpp, line length %u\n", var.xres, var.yres, var.xres_virtual,
           var.yres_virtual, var.bits_per_pixel, fix.line_length);
    close(fd);
    return 0;
}
