/* A plain record that holds one int and nothing else. */
struct rec { int n; };
