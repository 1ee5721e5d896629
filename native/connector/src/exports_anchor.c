/* The exports live in the core objects; this file only gives the shared
 * library a source of its own. */
typedef int rovuvirod_connector_anchor;
