/* The C library is the core linked whole; its exports are chosen by exports.map. */
