/* A small shared library of the demo package: the device loads it to report the version of its
 * information module. */

const char* kvdevinfo_version(void) {
    return "kvdevinfo 1.0.0";
}

int kvdevinfo_channel_count(void) {
    return 8;
}
