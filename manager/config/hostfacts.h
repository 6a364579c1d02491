// Facts about the host read from its own files, under the system root. Re-entrant.
#pragma once

// Copies the first line of /etc/issue that is not empty once its newline is cut into buffer (at least
// 256 bytes; a longer line is cut at 255 characters); 0, leaving buffer untouched when every line is
// empty, or 1 when the file cannot be opened.
int get_os_version(char *buffer);
