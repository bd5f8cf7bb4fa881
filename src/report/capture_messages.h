// What is said on standard error about the capture file (--capture).
#pragma once

// "kortel: cannot create capture file PATH: REASON"
void say_capture_not_created(const char* path, int error);

// "kortel: refusing capture file PATH: it is a symbolic link"
void say_capture_is_a_link(const char* path);

// "kortel: cannot write capture file PATH: REASON"
void say_capture_not_written(const char* path, int error);

// "kortel: capture file PATH: N frame(s) dropped, its reader did not keep up"
void say_capture_frames_dropped(const char* path, int frames);
