#include "dl_util.h"

extern "C" {
int dl_string_strip(char *) { return -1; }
int dl_get_str_cmd(const char *, const char *, char *, int) { return -1; }
int dl_write_to_file(const char *, int, const void *, int, const char *) { return -1; }
int dl_get_file_mtime(const char *, time_t *) { return -1; }
int dl_path_is_directory(const char *) { return 0; }
int dl_get_file_size(const char *) { return -1; }
int isfromdialpad(const char *) { return 0; }
void str2lower(char *, int, char) {}
char *strdupdelim(const char *, const char *) { return nullptr; }
int dl_copy_file(const char *, const char *) { return -1; }
int dl_get_file_md5(const char *, char *) { return -1; }
int dl_new_system(const char *) { return -1; }
int dl_check_directory(const char *) { return -1; }
}
