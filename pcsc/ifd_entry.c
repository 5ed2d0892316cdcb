/* The driver's entries are in the core archive, linked whole. */
typedef int cardrw_ifd_translation_unit;
