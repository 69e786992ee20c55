"""Helpers the black-box tests share: where the built programs are (build), tavrod, agents and local services on
loopback (e2e), proxies and resolvers (connect), the tmux pane (console), the
local API (web), tavrod's own launcher (tavrod) and a local release service
(release). The tests folder's conftest.py puts this package on the import
path, so every test imports it as `helpers`."""
