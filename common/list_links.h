/* The doubly linked lists of the plug-in (sessions, client records,
 * address records): records with next and prev links, a head pointing at
 * the newest. Callers hold the list's lock. */
#ifndef LIST_LINKS_H
#define LIST_LINKS_H

/* node becomes the head. */
template <typename Node> void link_at_head(Node **head, Node *node) {
    node->prev = nullptr;
    node->next = *head;
    if (*head != nullptr)
        (*head)->prev = node;
    *head = node;
}

/* Its neighbours point past node, and the head moves on when it was node;
 * node's own links are left as they are. */
template <typename Node> void unlink_node(Node **head, Node *node) {
    if (node->prev != nullptr)
        node->prev->next = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    if (*head == node)
        *head = node->next;
}

#endif
