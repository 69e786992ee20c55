// The UI component library, its hooks and the tagged-template front-end,
// as one global for the page scripts.
import { h, render, Component, Fragment } from 'preact';
import { useState, useEffect, useRef, useMemo, useCallback, useLayoutEffect } from 'preact/hooks';
import htm from 'htm';

window.preact = {
    h,
    render,
    Component,
    Fragment,
    html: htm.bind(h),
    useState,
    useEffect,
    useRef,
    useMemo,
    useCallback,
    useLayoutEffect,
};
