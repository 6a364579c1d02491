/* Defines one global int that starts at zero; includes no header. */
int x_t;
