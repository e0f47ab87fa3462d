/* Small text and file tools of the updater. */
#ifndef ATP_TOOLS_H
#define ATP_TOOLS_H

#ifdef __cplusplus
extern "C" {
#endif

#define ATP_SLOT_SIZE 1024

/* 1 for a null or empty text, else 0. */
int atp_str_is_empty(const char *s);

/* Trims leading blanks, tabs, CR and LF and trailing white space in place.
 * -1 for a null or empty text, else 0. */
int atp_tool_str_erase_head_and_tail_blank(char *s);

/* Splits text once at delim into two slots: slot 0 the first strtok token,
 * slot 1 whatever follows the first whole delim. The slots filled (0 to 2),
 * or -1 for a null text, output or delimiter, or an empty delimiter. */
int atp_str_cut(const char *text, char (*out)[ATP_SLOT_SIZE], const char *delim);

/* Reads key from a key=value file into out (size bytes, terminated). 0 when
 * found; -1 otherwise, with def (when given) copied into out. */
int atp_read_cfg_from_file(const char *path, const char *key, char *out, int size,
                           const char *def);

/* A heap copy, or null for a null or empty text or when out of memory. */
char *atp_str_dup(const char *s);

/* Frees *p and sets it to null; -1 for a null address. */
int atp_str_free(char **p);

/* Replaces every old by new (null: empty) in the heap text s. Returns the text
 * to use afterwards: s itself, or a new heap text (s then freed). */
char *atp_str_replace(char *s, const char *old_text, const char *new_text);

/* Runs a shell command; -1 for a null or empty command, else its status. */
int atp_tool_system(const char *cmd);

/* Copies url into out (size bytes, terminated) with the password of a
 * "scheme://user:password@host" part written as "******", for log lines. */
void atp_mask_url(const char *url, char *out, int size);

#ifdef __cplusplus
}
#endif

#endif
