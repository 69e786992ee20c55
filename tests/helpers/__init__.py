"""Helpers the black-box tests share: where the built programs are (build),
tavrod, agents and local services on loopback (e2e), proxies and resolvers
(connect), the tmux pane (console), the local API (web), tavrod's own helpers
(tavrod) and a local release service (release). pytest puts the tests folder,
home of the root conftest.py, on the import path, so every test imports this
package as `helpers`."""
